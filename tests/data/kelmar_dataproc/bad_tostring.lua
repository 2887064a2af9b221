-- Raises an error object whose __tostring fails itself.
function tessaro.on_record(rec, vars)
    error(setmetatable({}, {__tostring = function() error("tostring failed") end}))
end
