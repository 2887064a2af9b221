tessaro.log("about to fail")
error("x")
