-- Keeps the first record handle and its views past the hook, then tries to change them.
local kept, keptVars, keptCurrent
function tessaro.on_record(rec, vars)
    if not kept then
        kept, keptVars, keptCurrent = rec, vars, rec.current
        return
    end
    local ok, message = pcall(function() keptCurrent[0] = 99 end)
    tessaro.log("kept current: " .. tostring(message))
    ok, message = pcall(function() kept.current[1] = 99 end)
    tessaro.log("kept handle current: " .. tostring(message))
    ok, message = pcall(function() kept:add_flag("late") end)
    tessaro.log("kept add_flag: " .. tostring(message))
    ok, message = pcall(function() keptVars["pressure.mean"] = 99 end)
    tessaro.log("kept vars: " .. tostring(message))
    tessaro.log(string.format("kept reads %g %s", keptCurrent[0], tostring(keptVars["pressure.mean"])))
end
