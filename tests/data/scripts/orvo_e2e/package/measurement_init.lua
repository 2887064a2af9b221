-- Measurements count as valid half a second after every opmode change.
function tessaro.on_opmode_change(previous, current)
    tessaro.set_measurements_valid(false)
    tessaro.wait(500)
    tessaro.set_measurements_valid(true)
end

function tessaro.on_measurement_start(warming_up)
    tessaro.log("measurement started")
end

function tessaro.on_raw_record(d)
    d.heater = 2.5
end

function tessaro.on_block_record(opmode, cur, var)
    block_records = (block_records or 0) + 1
end
