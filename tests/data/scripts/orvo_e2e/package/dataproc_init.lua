function tessaro.on_final_record(rec, vars)
    if rec.is_block then
        rec:add_flag("{type: note, message: 'seen by the package script'}")
    end
end
