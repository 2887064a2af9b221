-- Counts final records in a persistent variable; the driver passes each change on to the
-- instrument while it has control.
local finals = 0
function tessaro.on_final_record(rec, vars)
    finals = finals + 1
    tessaro.set_var("finals", finals)
end
