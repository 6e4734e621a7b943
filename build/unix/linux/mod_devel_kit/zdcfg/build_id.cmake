# Writes zdcfg's build identification (host and time of this build) into OUT; run by the
# build when zdcfg's source changes, never by the configure step, so an unchanged tree
# rebuilds nothing.
string(TIMESTAMP time "%Y-%m-%d %H:%M:%S UTC" UTC)
file(WRITE "${OUT}.new" "#define ZDCFG_BUILD_ID \"${HOST} ${time}\"\n")
file(RENAME "${OUT}.new" "${OUT}")
