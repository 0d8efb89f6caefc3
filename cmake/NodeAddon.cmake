# add_node_addon(<target> ENTRY <source> LIBRARY <static library>)
# Builds <target>.node into VISTREL_OUTPUT_DIR from the module entry and the whole of the
# static library. Only napi_register_module_v1 leaves the addon: its copy of the binding layer
# and everything else stays private, so two addons in one process never meet.
function(add_node_addon target)
  cmake_parse_arguments(PARSE_ARGV 1 ADDON "" "ENTRY;LIBRARY" "")
  add_library(${target} SHARED ${ADDON_ENTRY})
  set_target_properties(${target} PROPERTIES
    PREFIX "" SUFFIX ".node" OUTPUT_NAME ${target}
    LIBRARY_OUTPUT_DIRECTORY ${VISTREL_OUTPUT_DIR}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${target} PRIVATE $<LINK_LIBRARY:WHOLE_ARCHIVE,${ADDON_LIBRARY}>)
  if(APPLE)
    target_link_options(${target} PRIVATE -Wl,-exported_symbol,_napi_register_module_v1)
  else()
    set(version_script ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
    file(WRITE ${version_script} "{ global: napi_register_module_v1; local: *; };\n")
    target_link_options(${target} PRIVATE -Wl,--version-script=${version_script}
                        -Wl,--exclude-libs,ALL)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${version_script})
  endif()
endfunction()
