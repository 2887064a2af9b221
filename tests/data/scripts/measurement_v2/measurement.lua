error("measurement.lua must not run when measurement_init.lua exists")
