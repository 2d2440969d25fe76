# Builds the TAVLO-Test(1) page's markdown: NAME (for whatis and apropos) and
# SYNOPSIS sections in front of the console guide, whose title line it replaces.
file(READ ${GUIDE} text)
string(REGEX REPLACE "^# [^\n]*\n" "" text "${text}")
file(WRITE ${OUTPUT} "# NAME\n\nTAVLO-Test - interactive test console of the TAVLO laboratory output board\n\n"
  "# SYNOPSIS\n\n**TAVLO-Test** \\[**-d** | **-q**\\]\n\n# DESCRIPTION\n${text}")
