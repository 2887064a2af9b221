-- A setup's script that shares its own tables with the code it calls and that calls it: helpers
-- that return them, call back with them, yield them or fail with them, a callable table, a
-- string method, and a hook it calls itself.
settings = {settle_ms = 250, channels = {{gain = 1}, {gain = 2}}}

function settings_table() return settings end

function each_channel(callback)
    for _, channel in ipairs(settings.channels) do
        callback(channel)
    end
end

function fail_with_settings() error(settings) end

function yield_settings()
    coroutine.yield(settings)
    return settings
end

settings_thread = coroutine.create(yield_settings)
settings_wrap = coroutine.wrap(yield_settings)
callable_settings = setmetatable({}, {__call = function() return settings end})

function string.settings() return settings end

-- Keeps what it is given, to call it back later.
function keep(value) kept = value end

-- Tells the block hook, whoever set it, of the settings.
function announce()
    if tessaro.on_block_record then
        tessaro.on_block_record(settings)
    end
end

function tessaro.on_opmode_change(previous, current)
    tessaro.set_measurements_valid(false)
    tessaro.wait(settings.settle_ms)
    tessaro.set_measurements_valid(true)
end
