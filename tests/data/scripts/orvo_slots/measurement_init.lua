starts = 0

function tessaro.on_measurement_start(warming_up)
    starts = starts + 1
end
