-- Reports the keys of every record handle it receives.
local function report(rec, vars)
    local cur, sigma, raw = rec:elm(1)
    tessaro.log(string.format("%s opmode=%s block=%s final=%s variant=%s duration=%g elm1=%g,%g,%g unknown=%s pressure=%g",
        rec.is_final and "final" or "new", rec.opmode, tostring(rec.is_block), tostring(rec.is_final),
        rec.variant, rec.duration, cur, sigma, raw, tostring(rec.unknown_key), vars["pressure.mean"]))
    local ok, message = pcall(rec.elm, rec, tessaro.num_elm)
    tessaro.log("elm out of range: " .. message)
end
tessaro.on_record = report
tessaro.on_final_record = report
