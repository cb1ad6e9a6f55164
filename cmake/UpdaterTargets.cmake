# updater_library(NAME DIRS dir... [LIBS lib...])
# A static library made of every .cpp file found directly in the given folders.
function(updater_library NAME)
  cmake_parse_arguments(ARG "" "" "DIRS;LIBS" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  add_library(${NAME} STATIC ${sources})
  target_include_directories(${NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${NAME} PUBLIC ${ARG_LIBS} PRIVATE updater_warnings)
endfunction()

# updater_add_subfolders()
# Adds every folder directly below the current one that has a CMakeLists.txt.
function(updater_add_subfolders)
  file(GLOB entries LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(entry IN LISTS entries)
    if(EXISTS ${entry}/CMakeLists.txt)
      add_subdirectory(${entry})
    endif()
  endforeach()
endfunction()

# updater_test(NAME [SOURCES src...] [LIBS lib...])
# One GoogleTest executable, registered with CTest test by test and labelled with NAME.
# Without SOURCES, it is made of every .cpp file in the current folder.
# A parameterised test is named by its index or by its suite's name generator, never by
# the printed value, which may hold addresses that change from build to build.
function(updater_test NAME)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(${NAME} ${ARG_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main updater_warnings)
  gtest_discover_tests(${NAME} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 300 LABELS ${NAME})
endfunction()
