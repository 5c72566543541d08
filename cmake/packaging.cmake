# Install rules and the ZIP packages. The install folder is the game's folder as a studio ships it:
#   bootstrapper.exe, bootstrappercrashhandler.exe   component "runtime", beside the game
#   tools/bootstrapdata.exe, tools/bootstrap_data.cmake  component "tools", for the studio's build
#   sample_game.exe, driver/sample_driver.sys        component "samples", stand-ins for both
#   bootstrapper.debug, bootstrappercrashhandler.debug, tools/bootstrapdata.debug
#   and the .pdb beside each (GCC's holds the public symbols), and the Breakpad .sym of each
#                                                    component "symbols" (.pdb alone with clang): kept by
#                                                    the studio, each beside its program, where
#                                                    debuggers look for it
# The launcher finds its reporter beside itself, and counts only game processes under its own
# folder, so the runtime files and the game share the top folder.

# What each shipped program's version resource calls it (cmake/hardening.cmake).
set_target_properties(bootstrapper PROPERTIES BOOTSTRAPPER_DESCRIPTION "Game launcher")
set_target_properties(reporter PROPERTIES BOOTSTRAPPER_DESCRIPTION "Crash reporter")
set_target_properties(bootstrapdata PROPERTIES BOOTSTRAPPER_DESCRIPTION "Launcher configuration tool")
set_target_properties(sample_game PROPERTIES BOOTSTRAPPER_DESCRIPTION "Sample game")

install(TARGETS bootstrapper reporter RUNTIME DESTINATION . COMPONENT runtime)
install(TARGETS bootstrapdata RUNTIME DESTINATION tools COMPONENT tools)
install(TARGETS breakpad_symbols RUNTIME DESTINATION tools COMPONENT tools)
# bootstrapper_configuration(), for the studio's own build: include it and give it TOOL.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/bootstrap_data.cmake DESTINATION tools COMPONENT tools)
# A release build ships its programs stripped (cmake/hardening.cmake); their symbols travel apart.
foreach(shipped bootstrapper reporter bootstrapdata)
  bootstrapper_breakpad_symbols(${shipped})
endforeach()
if(BOOTSTRAPPER_STRIPPED)
  foreach(shipped bootstrapper reporter bootstrapdata)
    bootstrapper_symbols_file(${shipped} symbols)
    set(destination .)
    if(shipped STREQUAL "bootstrapdata")
      set(destination tools)
    endif()
    if(TARGET ${shipped}_breakpad_symbols)
      install(FILES "$<TARGET_FILE_DIR:${shipped}>/$<TARGET_FILE_BASE_NAME:${shipped}>.sym"
              DESTINATION ${destination} COMPONENT symbols)
    endif()
    install(FILES ${symbols} DESTINATION ${destination} COMPONENT symbols)
    if(NOT BOOTSTRAPPER_SYMBOLS_SUFFIX STREQUAL ".pdb")
      # The PDB of public symbols that GNU ld writes beside the program, for servers that take PDBs.
      install(FILES "$<TARGET_FILE_DIR:${shipped}>/$<TARGET_FILE_BASE_NAME:${shipped}>.pdb"
              DESTINATION ${destination} COMPONENT symbols)
    endif()
  endforeach()
endif()
install(TARGETS sample_game RUNTIME DESTINATION . COMPONENT samples)
if(TARGET sample_driver)
  # The import library that the linker leaves beside a driver is of no use to anyone.
  install(TARGETS sample_driver RUNTIME DESTINATION driver COMPONENT samples
                                ARCHIVE DESTINATION driver COMPONENT unused EXCLUDE_FROM_ALL)
endif()

set(CPACK_PACKAGE_NAME bootstrapper)
set(CPACK_PACKAGE_VENDOR "${BOOTSTRAPPER_COMPANY_NAME}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Game launcher with its crash handler and crash reporter")
set(CPACK_SYSTEM_NAME win64)
set(CPACK_GENERATOR ZIP)
# One archive per component: the studio's runtime, its tools and the samples travel apart.
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime tools samples)
if(BOOTSTRAPPER_STRIPPED)
  list(APPEND CPACK_COMPONENTS_ALL symbols)
endif()
# Each archive unpacks straight into the game's folder: no top folder of its own.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "bootstrapper.exe and bootstrappercrashhandler.exe")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "bootstrapdata.exe, the configuration tool")
set(CPACK_COMPONENT_SAMPLES_DESCRIPTION "the sample game and the sample kernel driver")
set(CPACK_COMPONENT_SYMBOLS_DESCRIPTION "the symbols of the stripped programs, for debugging their crash dumps")
include(CPack)
