// The container formats, one line each, in the order they are recognised:
//     KESTAN_CONTAINER(vhd)
// names the format whose file defines kestan::image::vhdContainer() (see container.h). A file
// that no format recognises is a raw image. Included only by container.cpp.
KESTAN_CONTAINER(vhdx)
KESTAN_CONTAINER(vhd)
KESTAN_CONTAINER(qcow2)
KESTAN_CONTAINER(vmdk)
KESTAN_CONTAINER(vdi)
KESTAN_CONTAINER(rawCd)
