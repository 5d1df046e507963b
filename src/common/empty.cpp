// Placeholder source for libraries whose folder has no sources yet.
