# cmake -DROM=cartridge -DBIOS=bios -DNAME=short_name -DOUT=file -P GameToml.cmake: writes a per-game TOML that
# names the cartridge with its SHA-1 and the BIOS (with its SHA-1 when the file is there).
file(SHA1 "${ROM}" rom_sha1)
set(text "[game]\nshort_name = \"${NAME}\"\n\n[rom]\npath = \"${ROM}\"\nsha1 = \"${rom_sha1}\"\n\n[bios]\npath = \"${BIOS}\"\n")
if(EXISTS "${BIOS}")
  file(SHA1 "${BIOS}" bios_sha1)
  string(APPEND text "sha1 = \"${bios_sha1}\"\n")
endif()
file(WRITE "${OUT}" "${text}")
