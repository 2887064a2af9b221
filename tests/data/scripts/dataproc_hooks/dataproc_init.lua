-- Doubles the flow of every average, flags it, and reports what the hooks saw as flags.
local stats = require("lib/stats.lua")

local function describe(rec)
    return string.format("%s raw=%d opmode=%s variant=%s block=%s outliers=%d duration=%.6f",
        tostring(rec.is_final), rec.raw_count, rec.opmode, rec.variant,
        tostring(rec.is_block), rec.num_outlier_samples, rec.duration)
end

function tessaro.on_record(rec, vars)
    vars.flow = vars.flow * 2
    rec:add_flag("{type: warning, message: 'flow doubled'}")
    rec:add_flag("first " .. describe(rec))
    kept = rec
    kept_vars = vars
end

function tessaro.on_final_record(rec, vars)
    rec:add_flag("final " .. describe(rec))
    rec:add_flag("{type: warning, message: 'flow doubled'}")
    rec:add_flag(string.format("temp sd=%s span=%s", stats.fmt(rec:var_stddev("temp")),
        stats.fmt(stats.span(rec, "temp"))))
    -- Handles kept from the first emission are read-only now.
    local ok, err = pcall(function() kept:add_flag("late") end)
    rec:add_flag("late flag refused: " .. tostring(not ok) .. " " .. tostring(err))
    local ok2, err2 = pcall(function() kept_vars.flow = 1 end)
    rec:add_flag("kept vars refused: " .. tostring(not ok2) .. " " .. tostring(err2))
    rec:add_flag("kept opmode " .. tostring(kept.opmode))
end
