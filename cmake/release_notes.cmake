# The release notes (NEWS) and the licence (LICENSE) as Debian wants them:
# a changelog in Debian's format and a machine-readable copyright file.
# Both are written at configure time, and only when their text changes.

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/NEWS ${CMAKE_SOURCE_DIR}/LICENSE)

# A release starts with a line "VERSION (YYYY-MM-DD)".
set(FATSCOPE_RELEASE_LINE "^([0-9]+\\.[0-9]+\\.[0-9]+) \\(([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])\\)$")

# The lines of a text file, blank ones kept as empty items. ";", "[" and
# "]" would split or join CMake list items: they are held as <semicolon>,
# <lbracket> and <rbracket> until the text is written.
function(fatscope_read_lines file out)
  file(READ ${file} text)
  string(REPLACE ";" "<semicolon>" text "${text}")
  string(REPLACE "[" "<lbracket>" text "${text}")
  string(REPLACE "]" "<rbracket>" text "${text}")
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# Rewrites `file` only when its text changes, so what is built from it is
# not built again at every configure.
function(fatscope_write_if_changed file text)
  string(REPLACE "<semicolon>" ";" text "${text}")
  string(REPLACE "<lbracket>" "[" text "${text}")
  string(REPLACE "<rbracket>" "]" text "${text}")
  if(EXISTS ${file})
    file(READ ${file} old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE ${file} "${text}")
endfunction()

# The newest release of NEWS must be the version being built.
function(fatscope_check_news news version)
  fatscope_read_lines(${news} lines)
  foreach(line IN LISTS lines)
    if(line MATCHES "${FATSCOPE_RELEASE_LINE}")
      if(NOT CMAKE_MATCH_1 STREQUAL version)
        message(FATAL_ERROR "NEWS: the newest release is ${CMAKE_MATCH_1}, project() says "
                            "${version}; add the notes of ${version} at the top")
      endif()
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "NEWS: no line \"${version} (YYYY-MM-DD)\"")
endfunction()

# "Wed, 16 Dec 2026 00:00:00 +0000" for a day of the Gregorian calendar.
# The month and the day have two digits each.
function(fatscope_rfc2822_day year month day out)
  string(REGEX REPLACE "^0" "" m "${month}")
  string(REGEX REPLACE "^0" "" d "${day}")
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  math(EXPR mi "${m} - 1")
  list(GET months ${mi} month_name)
  set(y ${year})
  # Zeller's congruence, with January and February counted as months 13
  # and 14 of the year before; 0 is Saturday.
  if(m LESS 3)
    math(EXPR m "${m} + 12")
    math(EXPR y "${y} - 1")
  endif()
  math(EXPR h "(${d} + (13 * (${m} + 1)) / 5 + ${y} + ${y} / 4 - ${y} / 100 + ${y} / 400) % 7")
  set(weekdays Sat Sun Mon Tue Wed Thu Fri)
  list(GET weekdays ${h} weekday)
  set(${out} "${weekday}, ${day} ${month_name} ${year} 00:00:00 +0000" PARENT_SCOPE)
endfunction()

# NEWS to debian/changelog form: one entry per release, its "- " items as
# "  * " items, their indented continuation lines kept under them.
function(fatscope_debian_changelog news maintainer out)
  fatscope_read_lines(${news} lines)
  set(text "")
  set(trailer "")
  foreach(line IN LISTS lines)
    if(line MATCHES "${FATSCOPE_RELEASE_LINE}")
      string(APPEND text "${trailer}fatscope (${CMAKE_MATCH_1}) unstable; urgency=medium\n\n")
      fatscope_rfc2822_day(${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4} date)
      set(trailer "\n -- ${maintainer}  ${date}\n\n")
    elseif(trailer AND line MATCHES "^- (.*)")
      string(APPEND text "  * ${CMAKE_MATCH_1}\n")
    elseif(trailer AND line MATCHES "^  +(.*)")
      string(APPEND text "    ${CMAKE_MATCH_1}\n")
    endif()
  endforeach()
  string(REGEX REPLACE "\n\n$" "\n" trailer "${trailer}")
  string(APPEND text "${trailer}")
  fatscope_write_if_changed(${out} "${text}")
endfunction()

# LICENSE to a copyright file in Debian's machine-readable format: its
# copyright line for every file, the permission text as the Expat licence.
function(fatscope_debian_copyright license out)
  fatscope_read_lines(${license} lines)
  set(holder "")
  set(body "")
  foreach(line IN LISTS lines)
    if(NOT holder)
      if(line MATCHES "^Copyright \\(c\\) (.+)$")
        set(holder "${CMAKE_MATCH_1}")
      endif()
    elseif(line STREQUAL "")
      if(body)
        string(APPEND body " .\n")
      endif()
    else()
      string(APPEND body " ${line}\n")
    endif()
  endforeach()
  if(NOT holder)
    message(FATAL_ERROR "LICENSE: no line \"Copyright (c) ...\"")
  endif()
  set(text "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: fatscope

Files: *
Copyright: ${holder}
License: Expat
${body}")
  fatscope_write_if_changed(${out} "${text}")
endfunction()
