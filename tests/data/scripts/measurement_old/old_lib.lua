notes = {}

function note(text)
    notes[#notes + 1] = text
end
