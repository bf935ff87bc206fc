# cmake -DFILE=path -P remove-runpath.cmake: removes the RUNPATH of an ELF file, as when the
# library is installed in the system's library directory.
file(RPATH_REMOVE FILE "${FILE}")
