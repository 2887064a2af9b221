function tessaro.on_final_record(rec, vars)
    rec:add_flag("final only")
end
