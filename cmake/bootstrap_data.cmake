# bootstrapper_configuration(): writes "bootstrap.data.bin" for a build of the game and its driver
# with bootstrapdata.exe, as a build step, and ships it with an install rule.
#
#   include(path/to/bootstrap_data.cmake)
#   bootstrapper_configuration(my_game_configuration
#     SERVICE MyGameDriver                 # the driver service's name (1 to 30 characters)
#     GAME my_game                         # targets or files: the game executable as shipped
#     DRIVER my_driver                     # targets or files: the driver's .sys as shipped
#     [GAME_PREVIOUS <file|digest>]        # a second accepted game digest (slot 1): the last build
#     [DRIVER_PREVIOUS <file|digest>]      # a second accepted driver digest (slot 1)
#     [PROJECT text] [FIRST_PARTY_PROJECT text]
#     PLATFORM steam|kiva|<0..255>
#     BUILD debug|development|release|ship|public_ship|<0..255>
#     [OUTPUT file]                        # default: <current binary dir>/bootstrap.data.bin
#     [TOOL bootstrapdata.exe]             # default: this project's bootstrapdata target
#     [INSTALL_DESTINATION dir] [COMPONENT name])  # e.g. "." and the game's component
#
# The record is written again whenever the game, the driver or the tool changes: the digests are
# those of the files the build produces, so the files shipped must be those very bytes (hash after
# signing or packing, never before). The target is built with ALL.
#
# The tool is a Windows program. On a Windows build machine it runs as it is; elsewhere it runs
# through CMAKE_CROSSCOMPILING_EMULATOR (the MinGW toolchain sets wine) or, without one, through
# the wine found on the PATH. Paths reach it as Unix paths, which Wine resolves through its Z:
# drive.
function(bootstrapper_configuration name)
  cmake_parse_arguments(C ""
    "SERVICE;GAME_PREVIOUS;DRIVER_PREVIOUS;PROJECT;FIRST_PARTY_PROJECT;PLATFORM;BUILD;OUTPUT;TOOL;INSTALL_DESTINATION;COMPONENT"
    "GAME;DRIVER" ${ARGN})
  foreach(required SERVICE GAME DRIVER PLATFORM BUILD)
    if(NOT C_${required})
      message(FATAL_ERROR "bootstrapper_configuration(${name}): ${required} is required")
    endif()
  endforeach()
  if(NOT C_OUTPUT)
    set(C_OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/bootstrap.data.bin")
  endif()

  # The command that runs the tool: a target of this project, or a given bootstrapdata.exe.
  set(runner "")
  if(C_TOOL)
    set(tool "${C_TOOL}")
    if(NOT CMAKE_HOST_WIN32)
      if(CMAKE_CROSSCOMPILING_EMULATOR)
        set(runner ${CMAKE_CROSSCOMPILING_EMULATOR})
      else()
        find_program(BOOTSTRAPPER_WINE wine REQUIRED)
        set(runner "${BOOTSTRAPPER_WINE}")
      endif()
    endif()
    set(tool_dependency "${C_TOOL}")
  elseif(TARGET bootstrapdata)
    # A target as the command: CMake puts the target's emulator (wine) in front when cross-compiling.
    set(tool bootstrapdata)
    set(tool_dependency bootstrapdata)
  else()
    message(FATAL_ERROR "bootstrapper_configuration(${name}): no bootstrapdata target here; give TOOL")
  endif()

  # Each of GAME and DRIVER: a target's built file, or a file.
  set(arguments --service "${C_SERVICE}" --platform "${C_PLATFORM}" --build "${C_BUILD}")
  set(depends ${tool_dependency})
  foreach(kind GAME DRIVER)
    string(TOLOWER "${kind}" option)
    foreach(item ${C_${kind}})
      if(TARGET ${item})
        list(APPEND arguments --${option} "$<TARGET_FILE:${item}>")
        list(APPEND depends ${item} "$<TARGET_FILE:${item}>")
      else()
        get_filename_component(item "${item}" ABSOLUTE)
        list(APPEND arguments --${option} "${item}")
        list(APPEND depends "${item}")
      endif()
    endforeach()
    if(C_${kind}_PREVIOUS)
      # A file is hashed; 32 hexadecimal digits are taken as a digest (the tool tells them apart).
      list(APPEND arguments --${option} "${C_${kind}_PREVIOUS}")
      if(NOT C_${kind}_PREVIOUS MATCHES "^[0-9A-Fa-f]+$")
        list(APPEND depends "${C_${kind}_PREVIOUS}")
      endif()
    endif()
  endforeach()
  if(DEFINED C_PROJECT)
    list(APPEND arguments --project "${C_PROJECT}")
  endif()
  if(DEFINED C_FIRST_PARTY_PROJECT)
    list(APPEND arguments --first-party-project "${C_FIRST_PARTY_PROJECT}")
  endif()

  get_filename_component(output_folder "${C_OUTPUT}" DIRECTORY)
  add_custom_command(OUTPUT "${C_OUTPUT}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${output_folder}"
    COMMAND ${runner} ${tool} create ${arguments} --out "${C_OUTPUT}"
    DEPENDS ${depends}
    COMMENT "Writing ${C_OUTPUT} for service ${C_SERVICE}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS "${C_OUTPUT}")
  set_target_properties(${name} PROPERTIES BOOTSTRAP_DATA_FILE "${C_OUTPUT}")

  if(DEFINED C_INSTALL_DESTINATION)
    if(C_COMPONENT)
      install(FILES "${C_OUTPUT}" DESTINATION "${C_INSTALL_DESTINATION}" COMPONENT ${C_COMPONENT})
    else()
      install(FILES "${C_OUTPUT}" DESTINATION "${C_INSTALL_DESTINATION}")
    endif()
  endif()
endfunction()
