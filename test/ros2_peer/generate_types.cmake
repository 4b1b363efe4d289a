# Runs fastddsgen on each message's IDL in turn and keeps only that message's own files, in
# <package>/msg/ as ROS 2 lays them out: fastddsgen also writes the types a file includes beside it.
#   cmake -DFASTDDSGEN=... -DIDL_DIR=... -DOUT=... -DMESSAGES="a/msg/B;..." -P generate_types.cmake
foreach(message ${MESSAGES})
  get_filename_component(folder ${message} DIRECTORY)
  get_filename_component(name ${message} NAME)
  set(scratch ${OUT}/scratch/${message})
  file(REMOVE_RECURSE ${scratch})
  file(MAKE_DIRECTORY ${scratch} ${OUT}/${folder})
  execute_process(COMMAND ${FASTDDSGEN} -cs -replace -I ${IDL_DIR} -d ${scratch} ${IDL_DIR}/${message}.idl
    RESULT_VARIABLE failed OUTPUT_QUIET)
  if(failed)
    message(FATAL_ERROR "fastddsgen failed on ${message}.idl")
  endif()
  foreach(file ${name}.h ${name}.cxx ${name}PubSubTypes.h ${name}PubSubTypes.cxx)
    file(COPY ${scratch}/${file} DESTINATION ${OUT}/${folder})
  endforeach()
endforeach()
file(REMOVE_RECURSE ${OUT}/scratch)
