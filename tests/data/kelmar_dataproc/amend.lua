-- Changes records before they are emitted and counts final records in a persistent variable.
function tessaro.on_record(rec, vars)
    rec.current[0] = -1
    vars["pressure.mean"] = 42
    rec:add_flag("{type: warning, message: 'checked by script'}")
end
function tessaro.on_final_record(rec, vars)
    tessaro.log(string.format("final current %g", rec.current[0]))
    tessaro.set_var("finals", (tessaro.get_var("finals") or 0) + 1)
end
