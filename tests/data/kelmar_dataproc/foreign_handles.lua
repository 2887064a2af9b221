-- Hands the record functions values of the wrong kind: the record's parameters, a plain table,
-- and the record itself where its current vector belongs.
function tessaro.on_record(rec, vars)
    local ok, message = pcall(rec.elm, vars, 0)
    tessaro.log("elm on vars: " .. message)
    ok, message = pcall(rec.elm, {}, 0)
    tessaro.log("elm on table: " .. message)
    local current = rec.current
    ok, message = pcall(getmetatable(current).__index, rec, 0)
    tessaro.log("current on rec: " .. message)
    tessaro.log("current 1: " .. current[1])
end
