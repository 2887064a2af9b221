-- Adds every final record to the persistent count, which goes on from its saved value.
function tessaro.on_final_record(rec, vars)
    tessaro.set_var("finals", (tessaro.get_var("finals") or 0) + 1)
end
