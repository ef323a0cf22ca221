# Prints the size of a .COM image. The linker script (dos.ld) holds the
# limit that leaves DOS room for the program's data, heap and stack.
file(SIZE ${FILE} size)
get_filename_component(name ${FILE} NAME)
message(STATUS "${name}: ${size} bytes")
