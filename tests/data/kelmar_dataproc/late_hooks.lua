-- Defines the hook for provisional records from the final one, takes it away again from the
-- provisional one, and keeps a hook that is not a function behind a metatable.
function tessaro.on_final_record(rec, vars)
    tessaro.log("final " .. rec.variant)
    function tessaro.on_record(rec, vars)
        tessaro.log("provisional " .. rec.variant)
        tessaro.on_record = nil
    end
end
setmetatable(tessaro, {__index = function(t, key) tessaro.log("looked up " .. key) end})
