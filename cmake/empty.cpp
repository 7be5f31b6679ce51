// Placeholder translation unit for archives that have no sources yet.
