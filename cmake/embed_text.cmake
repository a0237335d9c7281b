# cmake -DINPUT=file -DOUTPUT=file.cpp -DSYMBOL=name -P embed_text.cmake
# Wraps a text file as a C string so the shell can inject it without reading files at run time.
file(READ ${INPUT} content)
file(WRITE ${OUTPUT} "// Generated from ${INPUT}. Do not edit.\nextern \"C\" const char ${SYMBOL}[] = R\"__embedded__(${content})__embedded__\";\n")
