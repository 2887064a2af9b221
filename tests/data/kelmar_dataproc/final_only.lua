-- Sees final records only.
function tessaro.on_final_record(rec, vars)
    tessaro.log("final " .. rec.variant)
end
