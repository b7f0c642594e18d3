module dvzel.example/dvzelserver

go 1.19
