// Keeps the library non-empty while its modules arrive.
namespace zovpub_detail {
int LibraryAnchor() { return 0; }
}
