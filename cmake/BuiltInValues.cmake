# The built-in values of a build: cache variables that generate one header,
# <build>/generated/trx/built_in_values.h, reached through the INTERFACE target `trx_built_in`
# (#include "trx/built_in_values.h"). The `demo` preset points the addresses at 127.0.0.1.
set(TRX_GAME_ID "frostgleam" CACHE STRING "Game identifier (engine tag, job name, folder names)")
set(TRX_GAME_TITLE "Frostgleam" CACHE STRING "Game title (window title, message captions)")
set(TRX_FILE_LIST_URL "http://content.tovrel.invalid/Launcher/filelist.txt" CACHE STRING "File-list address")
set(TRX_SKIN_URL "http://content.tovrel.invalid/Launcher/img.zip" CACHE STRING "Skin-archive address")
# https: the engine packages it names are run once unpacked, and their hash lists come from the
# same host, so only a verified server makes them trustworthy.
set(TRX_ENGINE_MANIFEST_URL "https://www.tovrel.invalid/ActiveX/update/VTU_updater.xml" CACHE STRING
    "Update manifest address of the download engine")
set(TRX_ENGINE_EXE_NAME "rqDownload" CACHE STRING "File name of the engine executable")
set(TRX_ENGINE_HOST "127.0.0.1" CACHE STRING "Host of the engine's local port")
set(TRX_ENGINE_PORT "57006" CACHE STRING "Loopback TCP port of the engine")
set(TRX_AGENT_HOST "agent.tovrel.invalid" CACHE STRING "Host of the agent service")
set(TRX_AGENT_PORT "54547" CACHE STRING "TCP port of the agent service")
set(TRX_HTTP_REFERRER "http://peer.tovrel.invalid/" CACHE STRING "Referer of every HTTP request")

# The texts become C string literals as they are.
foreach(text TRX_GAME_ID TRX_GAME_TITLE TRX_FILE_LIST_URL TRX_SKIN_URL TRX_ENGINE_MANIFEST_URL
        TRX_ENGINE_EXE_NAME TRX_ENGINE_HOST TRX_AGENT_HOST TRX_HTTP_REFERRER)
  if(${text} MATCHES "[\"\\\n]")
    message(FATAL_ERROR "${text} must not hold quotes, backslashes or line ends")
  endif()
endforeach()
if(TRX_ENGINE_EXE_NAME STREQUAL "" OR TRX_ENGINE_EXE_NAME MATCHES "/")
  message(FATAL_ERROR "TRX_ENGINE_EXE_NAME must be a plain file name")
endif()

foreach(port TRX_ENGINE_PORT TRX_AGENT_PORT)
  if(NOT ${port} MATCHES "^[0-9]+$" OR ${port} LESS 1 OR ${port} GREATER 65535)
    message(FATAL_ERROR "${port} must be a TCP port number, not '${${port}}'")
  endif()
endforeach()

configure_file(${CMAKE_CURRENT_LIST_DIR}/built_in_values.h.in
               ${PROJECT_BINARY_DIR}/generated/trx/built_in_values.h @ONLY)
add_library(trx_built_in INTERFACE)
target_include_directories(trx_built_in INTERFACE ${PROJECT_BINARY_DIR}/generated)
