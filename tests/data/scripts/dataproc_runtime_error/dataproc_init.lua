local function inner(rec)
    error("cannot judge " .. rec.opmode)
end

function tessaro.on_record(rec, vars)
    inner(rec)
end

function tessaro.on_final_record(rec, vars)
    rec:add_flag("final reached")
end
