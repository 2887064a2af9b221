-- Raises an error object whose __tostring never ends.
function tessaro.on_record(rec, vars)
    error(setmetatable({}, {__tostring = function() while true do end end}))
end
