local M = {}
notes = {}

function M.add(text)
    notes[#notes + 1] = text
end

return M
