// Keeps the network library non-empty while its folders fill.
