"""General-purpose helpers: paths, time, mappings, conversions, identifiers and ciphers."""
