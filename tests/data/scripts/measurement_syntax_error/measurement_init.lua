function tessaro.on_opmode_change(previous, current)
    if current == then
    end
end
