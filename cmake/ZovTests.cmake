# zov_add_tests(DIR <folder> LIBS <libs...>)
# One test program per *_test.cpp file in DIR. Labels come from the file name:
#   *_root_test.cpp  -> root  (loop devices, mounts, FUSE; skipped when not root)
#   *_gui_test.cpp   -> gui   (Qt offscreen)
#   *_slow_test.cpp  -> slow
#   anything else    -> unit
# A name containing _mt_ also gets the label threads (run under ThreadSanitizer in CI).
function(zov_add_tests)
  cmake_parse_arguments(ZT "" "DIR" "LIBS;SOURCES" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${ZT_DIR}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    get_filename_component(parent ${ZT_DIR} NAME)
    get_filename_component(grand ${ZT_DIR} DIRECTORY)
    get_filename_component(grand ${grand} NAME)
    set(target "t_${grand}_${name}")
    string(REPLACE "-" "_" target ${target})
    add_executable(${target} ${src} ${ZT_SOURCES})
    target_link_libraries(${target} PRIVATE ${ZT_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    set(labels unit)
    if(name MATCHES "_root_test$")
      set(labels root)
    elseif(name MATCHES "_gui_test$")
      set(labels gui)
    elseif(name MATCHES "_slow_test$")
      set(labels slow)
    endif()
    if(name MATCHES "_mt_")
      list(APPEND labels threads)
    endif()
    gtest_discover_tests(${target}
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${labels}" TIMEOUT 600
                 ENVIRONMENT "ZOV_SOURCE_DIR=${CMAKE_SOURCE_DIR};ZOV_BIN_DIR=${ZOV_BIN_DIR}")
  endforeach()
endfunction()
