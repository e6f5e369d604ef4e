include_guard(GLOBAL)
# The HUD's font: a freely licensed monospace TrueType font from a Debian
# font package (fonts-dejavu-core), embedded into the program at build time.
include(${CMAKE_SOURCE_DIR}/cmake/HalvornEmbed.cmake)
set(HVN_HUD_FONT /usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf CACHE FILEPATH
  "Monospace TrueType font of the HUD (Debian package fonts-dejavu-core)")
hvn_embed_binary(hvn_aux FILE ${HVN_HUD_FONT} SYMBOL u_hud_font_ttf)
