-- Fails in every hook.
function tessaro.on_record(rec, vars)
    error("boom")
end
function tessaro.on_final_record(rec, vars)
    error(setmetatable({}, {__tostring = function() return "custom error object" end}))
end
