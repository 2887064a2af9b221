-- Reports what the host publishes in the table tessaro.
local t = tessaro
t.log(string.format("num_elm=%d first=%s second=%s", t.num_elm, t.elm_names[0], t.elm_names[1]))
t.log(string.format("pressure.mean=%s [%s]", t.var_names["pressure.mean"], t.var_units["pressure.mean"]))
t.log(string.format("dofile=%s loadfile=%s", type(dofile), type(loadfile)))
