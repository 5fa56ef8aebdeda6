# Installation layout and the one-line installation of a program.
#
# Everything goes under CMAKE_INSTALL_PREFIX (/usr unless given): programs in bin (the
# helper programs they start in libexec, which finds the data the same way), the
# shipped data in share/norvik-printers, the control component (a library loaded by path
# through its registration, not linked) in <libdir>/norvik-printers, man pages, desktop
# entries and icons in the places the desktop looks. Programs find their data from where
# they run (platform/linux: Folders::ProgramFolder), so a copy under any prefix works.

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install prefix" FORCE)
endif()
include(GNUInstallDirs)

set(KP_PACKAGE_NAME norvik-printers)
set(KP_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/${KP_PACKAGE_NAME})
set(KP_INSTALL_COMPONENTDIR ${CMAKE_INSTALL_LIBDIR}/${KP_PACKAGE_NAME})
set(KP_INSTALL_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/${KP_PACKAGE_NAME})
# The drivers (PPDs) where CUPS's driver listing looks (lpinfo -m, lpadmin -m, the USB
# auto-setup and the desktop's printer settings match them by their 1284 device ID).
set(KP_INSTALL_PPDDIR ${CMAKE_INSTALL_DATADIR}/ppd/${KP_PACKAGE_NAME} CACHE STRING
    "Folder of the PPDs below the prefix (Debian's CUPS reads share/ppd)")
# The system-wide registration of the component (written by the package's maintainer
# scripts through `korprn --register --system`).
# -DKP_SYSTEM_REGISTRY_FILE=... puts it elsewhere.
if(NOT KP_SYSTEM_REGISTRY_FILE)
  set(KP_SYSTEM_REGISTRY_FILE ${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/${KP_PACKAGE_NAME}/registry.txt)
endif()

# Paths the programs need at run time, relative to the folder of the running program, so
# that an installed tree can be moved as a whole.
file(RELATIVE_PATH KP_BIN_TO_DATA ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${KP_INSTALL_DATADIR})
file(RELATIVE_PATH KP_BIN_TO_LIBEXEC ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBEXECDIR})
file(RELATIVE_PATH KP_BIN_TO_COMPONENT ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${KP_INSTALL_COMPONENTDIR})
file(RELATIVE_PATH KP_BIN_TO_LOCALE ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LOCALEDIR})
set(KP_INSTALL_FULL_COMPONENTDIR ${CMAKE_INSTALL_PREFIX}/${KP_INSTALL_COMPONENTDIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/install_dirs.h.in ${PROJECT_BINARY_DIR}/generated/kp_install_dirs.h @ONLY)

option(KP_MAN_PAGES "Generate the man pages from each program's --help (help2man)" ON)
if(KP_MAN_PAGES)
  find_program(KP_HELP2MAN help2man)
  find_program(KP_GZIP gzip)
  find_program(KP_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  find_program(KP_PYTHON3 python3)
  if(NOT KP_HELP2MAN OR NOT KP_GZIP OR NOT KP_PYTHON3)
    message(FATAL_ERROR "help2man and gzip make the man pages: run scripts/install-deps.sh "
                        "(or configure with -DKP_MAN_PAGES=OFF)")
  endif()
endif()
find_program(KP_DESKTOP_FILE_VALIDATE desktop-file-validate)

# bash completion, made from each program's --help, in bash-completion's own folder.
option(KP_BASH_COMPLETION "Make and install each program's bash completion" ON)
if(KP_BASH_COMPLETION)
  if(NOT KP_PYTHON3)
    find_program(KP_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
    find_program(KP_PYTHON3 python3)
  endif()
  find_package(PkgConfig QUIET)
  set(kp_completions_dir /usr/share/bash-completion/completions)
  if(PKG_CONFIG_FOUND)
    pkg_get_variable(kp_pc_completions bash-completion completionsdir)
    if(kp_pc_completions)
      set(kp_completions_dir ${kp_pc_completions})
    endif()
  endif()
  # Below the prefix where bash-completion's folder is below /usr, so that an install
  # elsewhere stays in its prefix.
  string(REGEX REPLACE "^/usr/" "" kp_completions_dir ${kp_completions_dir})
  set(KP_INSTALL_COMPLETIONSDIR ${kp_completions_dir} CACHE STRING "bash completion folder (below the prefix, or absolute)")
endif()

# kp_install_program(target [NAME "one-line description"] [DESKTOP file.desktop] [ICON file.svg])
# Installs the program into bin, makes its man page from its own --help at build time
# (so the two never disagree) and installs it, and with DESKTOP/ICON its desktop entry
# (validated by a test) and its icon, installed under the entry's name (norvik-<program>.svg
# for norvik-<program>.desktop, whose Icon= key names it). Call it in the program's
# CMakeLists.txt.
function(kp_install_program target)
  cmake_parse_arguments(P "" "NAME;DESKTOP;ICON" "" ${ARGN})
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  get_target_property(out ${target} OUTPUT_NAME)
  if(NOT out)
    set(out ${target})
  endif()
  if(KP_MAN_PAGES)
    if(NOT P_NAME)
      set(P_NAME "${out} program of the Norvik printer suite")
    endif()
    set(page ${PROJECT_BINARY_DIR}/man/${out}.1)
    # The page's own sections (SYNOPSIS, FILES, ENVIRONMENT, SEE ALSO) come from
    # data/man/<program>.h2m; the rest from --help, read in a UTF-8 locale.
    set(h2m ${PROJECT_SOURCE_DIR}/data/man/${out}.h2m)
    set(h2m_dep)
    if(EXISTS ${h2m})
      set(h2m_dep ${h2m})
    endif()
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${KP_PYTHON3} ${PROJECT_SOURCE_DIR}/cmake/make_man_page.py ${KP_HELP2MAN}
              $<TARGET_FILE:${target}> "${P_NAME}" ${PROJECT_VERSION} ${h2m} ${page}
      COMMAND ${KP_GZIP} -9nf ${page}
      DEPENDS ${target} ${PROJECT_SOURCE_DIR}/cmake/make_man_page.py ${h2m_dep}
      COMMENT "Man page of ${out} from its --help"
      VERBATIM)
    add_custom_target(${target}_man ALL DEPENDS ${page}.gz)
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
  if(KP_BASH_COMPLETION)
    set(completion ${PROJECT_BINARY_DIR}/completion/${out})
    add_custom_command(OUTPUT ${completion}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/completion
      COMMAND ${KP_PYTHON3} ${PROJECT_SOURCE_DIR}/cmake/make_completion.py $<TARGET_FILE:${target}> ${out} ${completion}
      DEPENDS ${target} ${PROJECT_SOURCE_DIR}/cmake/make_completion.py
      COMMENT "bash completion of ${out} from its --help"
      VERBATIM)
    add_custom_target(${target}_completion ALL DEPENDS ${completion})
    install(FILES ${completion} DESTINATION ${KP_INSTALL_COMPLETIONSDIR})
  endif()
  if(P_DESKTOP)
    get_filename_component(P_DESKTOP ${P_DESKTOP} ABSOLUTE)
    install(FILES ${P_DESKTOP} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    set_property(GLOBAL APPEND PROPERTY KP_DESKTOP_ENTRIES ${P_DESKTOP})
    if(KP_DESKTOP_FILE_VALIDATE AND KP_BUILD_TESTS)
      get_filename_component(stem ${P_DESKTOP} NAME_WE)
      add_test(NAME desktop_entry.${stem} COMMAND ${KP_DESKTOP_FILE_VALIDATE} ${P_DESKTOP})
      set_tests_properties(desktop_entry.${stem} PROPERTIES LABELS unit)
    endif()
  endif()
  if(P_ICON)
    # Under the desktop entry's name, which its Icon= key names (norvik-<program>).
    get_filename_component(P_ICON ${P_ICON} ABSOLUTE)
    get_filename_component(ext ${P_ICON} LAST_EXT)
    set(icon_name ${out}${ext})
    if(P_DESKTOP)
      get_filename_component(icon_name ${P_DESKTOP} NAME_WE)
      set(icon_name ${icon_name}${ext})
    endif()
    install(FILES ${P_ICON} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME ${icon_name})
  endif()
endfunction()

# kp_add_catalogue(target)
# The program's translation catalogue: po/<program>/<lang>.po compiled with msgfmt into
# locale/<lang>/LC_MESSAGES/<program>.mo beside the program (where it finds it in the build
# tree) and installed into the system's locale folder. The program's texts are Chinese;
# each .po holds one other language.
find_program(KP_MSGFMT msgfmt)
if(NOT KP_MSGFMT)
  message(FATAL_ERROR "msgfmt builds the translation catalogues: run scripts/install-deps.sh")
endif()
function(kp_add_catalogue target)
  file(GLOB pos CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/po/${target}/*.po)
  set(outputs)
  foreach(po ${pos})
    get_filename_component(lang ${po} NAME_WE)
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/locale/${lang}/LC_MESSAGES)
    add_custom_command(OUTPUT ${dir}/${target}.mo
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${KP_MSGFMT} --check -o ${dir}/${target}.mo ${po}
      DEPENDS ${po}
      COMMENT "Translation catalogue ${lang} of ${target}"
      VERBATIM)
    list(APPEND outputs ${dir}/${target}.mo)
    install(FILES ${dir}/${target}.mo DESTINATION ${CMAKE_INSTALL_LOCALEDIR}/${lang}/LC_MESSAGES)
  endforeach()
  add_custom_target(${target}_catalogue DEPENDS ${outputs})
  add_dependencies(${target} ${target}_catalogue)
  set_property(GLOBAL APPEND PROPERTY KP_CATALOGUES ${target})
endfunction()
