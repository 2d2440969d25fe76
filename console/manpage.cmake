# Builds the TAVLO-Test(1) page's markdown: a NAME section (for whatis and
# apropos) in front of the console guide, whose title line it replaces.
file(READ ${GUIDE} text)
string(REGEX REPLACE "^# [^\n]*\n" "" text "${text}")
file(WRITE ${OUTPUT} "# NAME\n\nTAVLO-Test - interactive test console of the TAVLO laboratory output board\n\n# DESCRIPTION\n${text}")
