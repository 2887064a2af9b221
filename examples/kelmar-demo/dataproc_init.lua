-- Counts final records in a persistent variable, which the driver passes on to the instrument.
function tessaro.on_final_record(rec, vars)
    tessaro.set_var("finals", (tessaro.get_var("finals") or 0) + 1)
end
