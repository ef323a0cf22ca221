# Prints the size of a .COM image and fails when DOS could not load it with
# room for its data, heap and stack.
file(SIZE ${FILE} size)
get_filename_component(name ${FILE} NAME)
message(STATUS "${name}: ${size} bytes")
if(size GREATER 61440)
  message(FATAL_ERROR "${name} is ${size} bytes, over the 60 KiB limit")
endif()
