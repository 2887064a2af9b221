local M = {}

function M.fmt(x)
    return string.format("%.6g", x)
end

function M.span(rec, name)
    local lo, hi = rec:var_percentile(name, 0, 1)
    return hi - lo
end

return M
