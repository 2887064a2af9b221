-- The older interface: plain globals, no tessaro table.
load_packfile("old_lib.lua")

function change_opmode(previous, current)
    note("change " .. previous .. "->" .. current)
    wait(100)
    note("changed " .. current)
end

function process_parameters(d)
    d.flow = 7
end

function new_block_currents(opmode, cur, var)
    note(string.format("block %s %g", opmode, cur[1]))
end
