-- A module that the setup's script never loads; it writes a global when it runs.
loaded_by_module = (loaded_by_module or 0) + 1
return {count = loaded_by_module}
