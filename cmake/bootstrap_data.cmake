# bootstrapper_configuration(): writes "bootstrap.data.bin" for a build of the game and its driver
# with bootstrapdata.exe, as a build step, and ships it with an install rule; with UPLOAD_URL it
# also writes the crash reporter's "bootstrappercrashhandler.ini" for the same build.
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
#     [UPLOAD_URL url]                     # the crash server's endpoint: writes the reporter's settings
#     [UPLOAD_SERVER breakpad|sentry|socorro|bugsplat|backtrace]
#     [UPLOAD_FIELDS name=value...]        # [fields], e.g. version=${PROJECT_VERSION}
#     [UPLOAD_RESEND 0|1]                  # 1: every start sends what earlier runs left unsent
#     [UPLOAD_OUTPUT file]                 # default: bootstrappercrashhandler.ini beside OUTPUT
#     [TOOL bootstrapdata.exe]             # default: this project's bootstrapdata target
#     [INSTALL_DESTINATION dir] [COMPONENT name])  # e.g. "." and the game's component
#
# The record is written again whenever the game, the driver or the tool changes: the digests are
# those of the files the build produces, so the files shipped must be those very bytes (hash after
# signing or packing, never before). The target is built with ALL. The settings file is written
# again whenever its values change (a new version in UPLOAD_FIELDS, say) or the tool does; the tool
# refuses values the reporter would refuse or misread, and a server's missing required fields.
# A value holds no ";" (a CMake list separator).
#
# The tool is a Windows program. On a Windows build machine it runs as it is; elsewhere it runs
# through CMAKE_CROSSCOMPILING_EMULATOR (the MinGW toolchain sets wine) or, without one, through
# the wine found on the PATH. Paths reach it as Unix paths, which Wine resolves through its Z:
# drive.
function(bootstrapper_configuration name)
  cmake_parse_arguments(C ""
    "SERVICE;GAME_PREVIOUS;DRIVER_PREVIOUS;PROJECT;FIRST_PARTY_PROJECT;PLATFORM;BUILD;OUTPUT;TOOL;INSTALL_DESTINATION;COMPONENT;UPLOAD_URL;UPLOAD_SERVER;UPLOAD_RESEND;UPLOAD_OUTPUT"
    "GAME;DRIVER;UPLOAD_FIELDS" ${ARGN})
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
  set(outputs "${C_OUTPUT}")

  # The reporter's settings for this build. The values live in the build's configuration, not in a
  # file the step could depend on: a file of them, rewritten only when they change, stands in.
  if(DEFINED C_UPLOAD_URL)
    if(NOT C_UPLOAD_OUTPUT)
      set(C_UPLOAD_OUTPUT "${output_folder}/bootstrappercrashhandler.ini")
    endif()
    set(settings_arguments --url "${C_UPLOAD_URL}")
    if(C_UPLOAD_SERVER)
      list(APPEND settings_arguments --server "${C_UPLOAD_SERVER}")
    endif()
    foreach(field ${C_UPLOAD_FIELDS})
      list(APPEND settings_arguments --field "${field}")
    endforeach()
    if(DEFINED C_UPLOAD_RESEND)
      list(APPEND settings_arguments --resend "${C_UPLOAD_RESEND}")
    endif()
    set(settings_values "${CMAKE_CURRENT_BINARY_DIR}/${name}.settings-values")
    file(CONFIGURE OUTPUT "${settings_values}" CONTENT "${settings_arguments}\n" @ONLY)
    get_filename_component(settings_folder "${C_UPLOAD_OUTPUT}" DIRECTORY)
    add_custom_command(OUTPUT "${C_UPLOAD_OUTPUT}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${settings_folder}"
      COMMAND ${runner} ${tool} settings ${settings_arguments} --out "${C_UPLOAD_OUTPUT}"
      DEPENDS ${tool_dependency} "${settings_values}"
      COMMENT "Writing ${C_UPLOAD_OUTPUT}"
      VERBATIM)
    list(APPEND outputs "${C_UPLOAD_OUTPUT}")
  endif()

  add_custom_target(${name} ALL DEPENDS ${outputs})
  set_target_properties(${name} PROPERTIES BOOTSTRAP_DATA_FILE "${C_OUTPUT}")
  if(DEFINED C_UPLOAD_URL)
    set_target_properties(${name} PROPERTIES BOOTSTRAPPER_SETTINGS_FILE "${C_UPLOAD_OUTPUT}")
  endif()

  if(DEFINED C_INSTALL_DESTINATION)
    if(C_COMPONENT)
      install(FILES ${outputs} DESTINATION "${C_INSTALL_DESTINATION}" COMPONENT ${C_COMPONENT})
    else()
      install(FILES ${outputs} DESTINATION "${C_INSTALL_DESTINATION}")
    endif()
  endif()
endfunction()
