-- Measurements count as valid one second after every opmode change, when the air in the
-- instrument belongs to the new mode.
function tessaro.on_opmode_change(previous, current)
    tessaro.set_measurements_valid(false)
    tessaro.wait(1000)
    tessaro.set_measurements_valid(true)
end

function tessaro.on_measurement_start(warming_up)
    tessaro.log("Demo measurement started")
end

function tessaro.on_raw_record(d)
    d.heater = 2.5
end
