notes = {}

local function check(mode)
    error("opmode broke in " .. mode)
end

function tessaro.on_opmode_change(previous, current)
    tessaro.wait(100)
    check(current)
end

function tessaro.on_measurement_start(warming_up)
    tessaro.wait(100)
    notes[#notes + 1] = "start resumed"
end
