-- Notes what each hook sees; the tests read the notes back with a chunk.
local notes = require("lib/notes.lua")

function tessaro.on_opmode_change(previous, current)
    notes.add("opmode " .. previous .. "->" .. current)
    tessaro.set_measurements_valid(false)
    tessaro.wait(250)
    notes.add("after wait " .. current)
    tessaro.set_measurements_valid(true)
end

function tessaro.on_measurement_start(warming_up)
    notes.add("start " .. tostring(warming_up))
    for i = 1, 3 do
        tessaro.wait_sync(1000)
        notes.add("sync " .. i)
    end
end

function tessaro.on_raw_record(d)
    d.flow = d.temp * 2
    local ok, err = pcall(tessaro.wait, 1)
    notes.add("raw wait: " .. tostring(err))
end

function tessaro.on_block_record(opmode, cur, var)
    notes.add(string.format("block %s %g %g", opmode, cur[0], var[1]))
    cur[0] = 99
end
