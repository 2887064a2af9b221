function tessaro.on_record(rec, vars)
    vars.flow = (
end
