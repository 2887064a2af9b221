-- Marks every final block record, so the flag column of the data files shows a script at work.
function tessaro.on_final_record(rec, vars)
    if rec.is_block then
        rec:add_flag("{type: note, message: 'demo package'}")
    end
end
